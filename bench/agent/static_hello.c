/* The smallest peer of a console command: a statically linked program that prints one line. */
#include <stdio.h>

int main(void) {
    puts("hello");
    return 0;
}
