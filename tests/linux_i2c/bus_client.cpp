// The production path in a process of its own: OpenI2cDevBus through the libc seam, the core's
// identification and, given an image file, a whole update. The shim test runs it under
// libdrevik_i2cdev_shim.so, as the console program will be run.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/firmware_update.h"
#include "core/identify.h"
#include "link/linux/i2cdev_bus.h"

namespace {

class Quiet final : public UpdateObserver {
  public:
    void OnStatus(const wchar_t* text, StatusKind) override { last = text; }
    std::wstring last;
};

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    I2cDevOpenResult opened = OpenI2cDevBus(argv[1]);
    if (opened.error.Failed()) {
        std::printf("%s: %s\n", I2cErrorKindName(opened.error.kind), opened.error.message.c_str());
        return 0;
    }
    const Identification id = IdentifyController(*opened.bus, *opened.bus);
    std::printf("identified: %s\n", Narrow(id.text).c_str());
    if (argc < 3) return 0;

    std::ifstream file(argv[2], std::ios::binary);
    const FlashImage image(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {}));
    Quiet observer;
    const UpdateResult result = FirmwareUpdate(*opened.bus, observer).Run(image).result;
    std::printf("update: %s\n", result == UpdateResult::Success ? "success" : Narrow(observer.last).c_str());
    return 0;
}
