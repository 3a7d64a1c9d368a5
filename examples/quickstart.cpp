#include <fuselib/Items.h>
#include <fusemount/FuseMount.h>

#include <string>

int main() {
    fuselib::CValue<int> level{3};
    fuselib::CFuseFs fs;
    // cat shows the value; echo 5 > settings/level sets it; echo x fails with EINVAL.
    fs.addItem(fuselib::makeValueFile(level), "/settings/level");
    // Made anew for every reader; read-only (0444).
    auto status = [&] { return "level is " + std::to_string(level.get()) + "\n"; };
    fs.addItem(fuselib::makeGeneratedFile(status), "/status");
    fs.addItem(fuselib::makeFixedFile("running\n"), "/jobs/42/state");  // /jobs/42 comes with it

    fuselib::CFuseMount mount(fs, "/tmp/app");  // an existing empty directory
    mount.start();                              // serves on background threads
    level.set(4);                               // announced: cat shows 4 at once
    mount.waitForStop();                        // until Ctrl-C; then unmounts
}
