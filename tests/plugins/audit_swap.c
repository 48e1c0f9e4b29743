/* A loader audit module (LD_AUDIT) for the tests of a plug-in replaced while
 * it loads: whenever the loader looks for a library it renames the file
 * VT_SWAP_FROM over VT_SWAP_TO, which does nothing until a test creates
 * VT_SWAP_FROM; the loader then opens what it was going to open with the
 * replacement in place. */
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT unsigned int la_version(unsigned int version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }

EXPORT char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
    (void)cookie;
    const char* from = getenv("VT_SWAP_FROM");
    const char* to = getenv("VT_SWAP_TO");
    if (flag == LA_SER_ORIG && from && to) rename(from, to);
    return (char*)name;
}
