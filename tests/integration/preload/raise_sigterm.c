/* Loaded with LD_PRELOAD: sends SIGTERM to the process while the shared
   libraries are still being initialised, the slow part of the client's
   start, before main runs. */
#include <signal.h>

__attribute__((constructor)) static void raise_sigterm_during_start(void) { raise(SIGTERM); }
