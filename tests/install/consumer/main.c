/*
 * Calls two library functions, so it must compile, link and run.
 */
#include <orvel.h>
#include <stdio.h>
int main(void) { printf("%s %s\n", orvel_version(), orvel_status_string(ORVEL_STATUS_OK)); return 0; }
