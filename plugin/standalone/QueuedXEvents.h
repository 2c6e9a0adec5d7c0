#pragma once

// Handles X events that wait in Xlib's queue unseen by the message loop.
// The loop sleeps in poll on the X connection, but Xlib reads every event
// that arrives while a call of its own waits for a reply (a repaint's sync,
// a pointer query) off the socket into its queue, and poll then sees
// nothing there: a click in the window's first moments waited until the
// next X event, which an idle window may never get. Safe to call at any
// time on the message thread; cheap when the queue is empty.
void handleQueuedXEvents();
