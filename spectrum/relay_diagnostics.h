#pragma once
// The relay's diagnostics: one line each in the main log at DEBUG, tagged "wss:".
#include "logger.h"

#define WSS_DIAG log_operator(_logger(), DEBUG) << "wss: "
