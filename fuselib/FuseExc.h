#pragma once

#include "baselib/exc.h"
#include "fuselib/export.h"

#include <memory>

namespace fuselib {

// A failure that the filesystem daemon answers with an errno: the tree raises
// 2 (ENOENT), 5 (EIO) and 22 (EINVAL), items may raise any code. It carries
// no message text; logs name it by type and code.
class FUSELIB_EXPORT CFuseExc : public exc::exc_base_t {
public:
    explicit CFuseExc(int code);
    ~CFuseExc() override;

    std::shared_ptr<exc::exc_base_t> Clone() const override;
    [[noreturn]] void Generate() override;

    int GetErrorCode();

private:
    int code;
};

}  // namespace fuselib
