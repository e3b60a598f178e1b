// The core tests' name for the shared scratch folder.
#pragma once

#include "support/scratch_folder.h"

namespace tovenmarsh::core::testing {

using TempFolder = test_support::TScratchFolder;

}  // namespace tovenmarsh::core::testing
