#pragma once
// The client's job objects (process groups held by the job keeper on Linux).
namespace vt::app {

// Ends every process in the shell job (exit code 1) and logs the outcome.
void terminate_shell_job();

}  // namespace vt::app
