#pragma once

#include <vector>

// The framework's events on a host's own loop, for the panels a host embeds
// (an LV2 host's idle call, a CLAP host's fd callbacks): nothing here blocks
// or starts a thread. On the message thread only.

// Everything the framework has waiting (its messages, X events) handled.
void dispatchPendingEvents();

// The fds the framework's loop would wait on (the X connection, its message
// queue), for a host to watch for reading, and what to call when one is.
std::vector<int> hostLoopFds();
void handleHostLoopFd (int fd);

// The size of a native window the panel does not own (the host's), as the X
// server has it; false if there is none.
bool nativeWindowSize (unsigned long window, int& width, int& height);
