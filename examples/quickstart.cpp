#include <fuselib/Items.h>
#include <fusemount/FuseMount.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

int main() {
    std::atomic<int> level{3};
    fuselib::CFuseFs fs;
    // cat shows "3"; echo 5 > settings/level sets the variable; echo x fails with EINVAL.
    fs.addItem(fuselib::makeValueFile(level), "/settings/level");
    // Made anew for every reader; read-only (0444).
    fs.addItem(
        fuselib::makeGeneratedFile([&] { return "level is " + std::to_string(level) + "\n"; }),
        "/status");
    fs.addItem(fuselib::makeFixedFile("running\n"),
               "/jobs/42/state");  // /jobs/42 appears by itself

    fuselib::CFuseMount mount(fs, "/tmp/app");              // an existing empty directory
    mount.start();                                          // serves on background threads
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the program works; try the files
    fs.removeDirectory("/jobs/42");  // job done: its folder and all in it go, mounted
    std::cout << "Enter unmounts\n";
    std::cin.get();
}  // the mount's destructor unmounts
