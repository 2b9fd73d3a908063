/* Release string and build identification line of this build. */
#ifndef QEL_BUILD_H
#define QEL_BUILD_H

#define QEL_RELEASE "3.1.3.258"

/* The account that ran the build; the build system passes it in. */
#ifndef QEL_BUILD_ACCOUNT
#define QEL_BUILD_ACCOUNT "unknown"
#endif

#define QEL_BUILD_IDENT QEL_RELEASE " by: " QEL_BUILD_ACCOUNT " in release format"

#endif
