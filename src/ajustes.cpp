/*
 * Defines the single global set of codec choices, starting at its defaults.
 */
#include "ajustes.h"

Ajustes ajustes;
