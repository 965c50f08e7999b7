#pragma once
// The event loops of the program's threads run on Qt's own dispatcher rather than GLib's. The
// main thread takes the commands in, runs the engine and settles the answers, every step a task
// posted from another thread: GLib's dispatcher writes its wake-up descriptor for every event
// posted to a thread, Qt's once per sleep of the thread, and runs fewer passes per wake-up.
// Qt picks the dispatcher of each thread from the environment as the thread starts, so this is
// called in main before the application and any thread exist. An operator who sets
// QT_NO_GLIB (even empty, which keeps GLib's) keeps that choice.
void use_qt_event_dispatcher();
