// climora-sim's runner: COMMAND in a child process whose /dev is private (private_dev.h) and holds
// the simulated sensor's line as /dev/ttyS(N-1), served until the command ends. The machine's
// climora port links (/etc/climora) are hidden there.
#ifndef CLIMORA_SIM_RUNNER_H
#define CLIMORA_SIM_RUNNER_H

#include "sensor.h"

// Runs server.config->command and serves the line meanwhile; returns the command's exit status
// (128 + the signal for one killed by a signal), or the runner's own status when the command could
// not be started (KExitNoNamespace, KExitSetup, KExitNotRun).
int RunCommand(Server& server);

#endif
