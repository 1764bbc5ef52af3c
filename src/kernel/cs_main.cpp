#include <kernel/cs_main.h>

RecursiveMutex cs_main;
