// SPDX-License-Identifier: Apache-2.0
// Included first by every header that only the platform layer's own code (and the tests and
// sample hosts) may use: the ports' headers and what only implementers of the contract need.
// The core (log/, net/, disk/) is compiled without TIVOLAN_QUENLINK_PORT_CODE, so such an
// include there stops its build.
#pragma once

#ifndef TIVOLAN_QUENLINK_PORT_CODE
#error "a platform port header: the core reaches the platform only through the contract headers"
#endif
