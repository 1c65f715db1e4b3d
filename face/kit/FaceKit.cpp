#include "kit/FaceKit.h"
