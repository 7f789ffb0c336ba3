#include "thin/thin_scan.h"
