// A log call at a known place: in a function Init, at line 57 of a file named engine_client.cpp.
#include "cv_log.h"

namespace vuna::test {

void Init()
{
#line 57
    CV_LOGI("Init success");
}

}  // namespace vuna::test
