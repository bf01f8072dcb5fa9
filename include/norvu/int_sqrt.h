/* Integer square root. */
#pragma once

/* The square root of @x, rounded down. */
unsigned long int_sqrt(unsigned long x);
