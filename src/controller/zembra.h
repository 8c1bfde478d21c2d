// The controller program: start-up, the main event loop and the shutdown.
#pragma once

namespace zembra::controller {

// Brings the controller up, runs the main loop until a stop request, shuts
// down in order and returns. A stop request before the main loop runs, or
// an error no step catches, leaves it at once: stop::StopRequest or the
// error escapes. Main thread only; once per process.
void start();

// The program's entry: loads the deployment settings, runs start() and maps
// the outcome to an exit status (0 after a requested stop, 1 after a
// start-up error, 2 when the deployment settings are unusable), with the
// reason on the standard error stream.
int main_entry();

}  // namespace zembra::controller
