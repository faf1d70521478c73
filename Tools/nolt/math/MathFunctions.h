// nolt's own forms of the maths-library functions it calls (see MathFunctions.cc).
#pragma once

extern "C" {
double nolt_floor(double x);
double nolt_fmin(double a, double b);
double nolt_fmax(double a, double b);
long double nolt_frexpl(long double x, int* exponent);
int nolt_fegetround();
int nolt_fesetround(int mode);
}
