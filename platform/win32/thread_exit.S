/* SPDX-License-Identifier: Apache-2.0 */
/* The routine of every thread the library starts (platform/win32/socket_api.cpp): its
   last act releases the semaphore the unload counts departures on. */
#include "platform/leave_asm.h"

THREAD_EXIT QuenlinkRunThread, QuenlinkRunThreadBody
