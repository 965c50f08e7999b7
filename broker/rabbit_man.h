#pragma once
// The broker consumer and publisher that every broker user owns one of.
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
