// The service's entry point: start-up in its fixed order, the accept loop, then shutdown.
#pragma once

// Runs the service with the process's command line; returns the process exit code.
int run_service(int argc, char** argv);
