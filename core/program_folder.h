#pragma once
// The folder of the program's own file, where the storage plugin is looked for by default.
// Qt reads it from /proc/self/exe, which names the dynamic loader when the loader itself was
// started with the program as its argument ("ld-linux-x86-64.so.2 tarvex …"); the program's
// path is then the one the kernel was given.
#include <QString>

QString program_folder();
