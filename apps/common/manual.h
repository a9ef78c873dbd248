// The programs' manual pages (each program's manual.cpp), printed by
// --help-all for help2man.
#pragma once

#include "prog_help.h"

const orvex_tool::program_doc &recorder_manual();
const orvex_tool::program_doc &capture_manual();
const orvex_tool::program_doc &client_manual();
const orvex_tool::program_doc &collector_manual();
const orvex_tool::program_doc &web_manual();
