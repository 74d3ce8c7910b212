// SPDX-License-Identifier: Apache-2.0
// Wine's crtdbg.h and, as in the release runtime's header, a report file setter that does
// nothing (there is no debug runtime here).
#pragma once

#include_next <crtdbg.h>

#ifndef _DEBUG
#define _CRTDBG_FILE_STDERR ((void*)-5)
#define _CrtSetReportFile(type, file) ((void*)0)
#endif
