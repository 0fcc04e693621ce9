// The operator tool's tests capture the platform console with the shared
// test support class.
#ifndef KES_TEST_CLI_CONSOLE_H
#define KES_TEST_CLI_CONSOLE_H

#include "console_capture.h"

using testsupport::ConsoleCapture;

#endif
