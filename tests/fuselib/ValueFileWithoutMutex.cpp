// Must not compile: a plain variable handed to makeValueFile without its
// mutex. The test checks that the compiler says what to pass instead.
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

int main() {
    int level = 3;
    fuselib::CFuseFs fs;
    fs.addItem(fuselib::makeValueFile(level), "/level");
}
