#pragma once
// Keeping the core's geo data files current. The engine calls these two around every connect: the
// staged set is applied before the core starts, and the weekly check runs on its own thread after a
// successful connect.
//
// Not built yet: both do nothing for now, so a connect runs with the geo files it finds.

// Moves a validated staged set into the geo folder; never fails a connect (problems are logged).
void geo_apply_staged();
// The body of the detached geo thread: one check, then the thread ends.
void geo_thread();
