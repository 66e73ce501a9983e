/*
 * Turns a GPU's PCI place into text and back, and builds lock names from the place or, without
 * one, from the enumeration index.
 */
#include "link/device_lock.h"

#include <cstdio>

std::string GpuPciText(const GpuPciPlace& place) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x", place.bus, place.slot);
    return text;
}

bool ParseGpuPci(const std::string& text, GpuPciPlace& place) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    auto hex = [](const std::string& part, unsigned& value) {
        // Checked before stoul, which would throw on text without digits and accept a sign. "1:0"
        // passes, "001:00" does not.
        if (part.empty() || part.size() > 2 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        value = static_cast<unsigned>(std::stoul(part, nullptr, 16));
        return true;
    };
    // Parsed into a local so that place keeps its old value when either half is refused, as in
    // "01:zz".
    GpuPciPlace read;
    if (!hex(text.substr(0, colon), read.bus) || !hex(text.substr(colon + 1), read.slot)) return false;
    place = read;
    return true;
}

std::string GpuLockName(const std::optional<GpuPciPlace>& place, unsigned gpuIndex) {
    if (!place) return NvapiGpuLockName(gpuIndex);
    char name[40];
    std::snprintf(name, sizeof name, "GPU-PCI-%02x-%02x", place->bus, place->slot);
    return name;
}

std::string NvapiGpuLockName(unsigned gpuIndex) {
    return "NVAPI-GPU-" + std::to_string(gpuIndex);
}
