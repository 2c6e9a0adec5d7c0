#pragma once

// Handles X events that wait in Xlib's queue unseen by the message loop.
// The loop sleeps in poll on the X connection, but Xlib reads every event
// that arrives while a call of its own waits for a reply (a repaint's sync,
// a pointer query) off the socket into its queue, and poll then sees
// nothing there: a click or a wheel turn waits until the next X event, which
// an idle window may never get. For the panel's hosts that run the
// framework's events themselves (the app's tick, an LV2 host's idle call).
// Safe to call at any time on the message thread; cheap when the queue is empty.
void handleQueuedXEvents();
