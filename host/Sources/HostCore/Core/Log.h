#pragma once
// The host log lives in common/ so that the platform layer below the host
// writes through it too; the host's files may keep including it from here.
#include "common/Log.h"
