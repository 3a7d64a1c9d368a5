#include "fuselib/FuseExc.h"

namespace fuselib {

CFuseExc::CFuseExc(int errorCode) : code(errorCode) {}

CFuseExc::~CFuseExc() = default;

std::shared_ptr<exc::exc_base_t> CFuseExc::Clone() const {
    // Not make_shared: the clone is its own allocation, freed by shared_ptr
    // itself should the control block fail to allocate.
    return std::shared_ptr<exc::exc_base_t>(new CFuseExc(code));
}

void CFuseExc::Generate() {
    throw CFuseExc(*this);
}

int CFuseExc::GetErrorCode() {
    return code;
}

}  // namespace fuselib
