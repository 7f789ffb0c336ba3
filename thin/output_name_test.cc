#include "thin/output_name.h"
