// A loadable library that is not a Qt plugin.
extern "C" int tarvex_not_a_plugin()
{
    return 42;
}
