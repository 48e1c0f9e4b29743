/* A library beside a test plug-in that it depends on (vt_trunc_origin). */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t vt_helper_depends(void) { return 2; }
