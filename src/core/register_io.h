// RegisterIo: the one way the core reaches the controller.
//
// Contract, for every implementation (the device link over NVAPI or USB, the Linux i2c-dev bus, hidraw)
// - A request names the controller by its 8-bit device address (0x92 application, 0x90 bootloader), a
//   register byte, a register size (0: no register byte on the bus; 1: the register byte goes out first)
//   and the data with its length. Every argument is one byte wide, as the link carries it.
// - Write sends `length` bytes; Read fills up to `length` bytes of `buffer`. Nonzero means the transport
//   carried the request (a USB read answers the number of bytes received); 0 means no transaction took
//   place. After a 0 the buffer is left as it was, or holds whatever part of the answer did arrive; the
//   core never relies on either and judges every exchange by the bytes it finds in a zero-filled buffer.
// - A call blocks until the transfer is over, including any pause the transport needs after it (the GPU
//   bus pauses 5 ms after every successful transfer), and waits only through the framework's clock.
// - Nothing is retried.
// - LastTransportError() tells why the last request that answered 0 failed, as the transport knows it
//   (errno, NVAPI status, HID status); space None when the transport cannot tell. It is read right after
//   the failed call; a later request may replace it.
// Thread rules: one request at a time, from one thread. Two RegisterIo objects on two buses may be used
// from two threads at once.
#pragma once

#include <cstdint>

#include "core/transport_error.h"

class RegisterIo {
  public:
    virtual ~RegisterIo() = default;

    virtual int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                      const std::uint8_t* data, std::uint8_t length) = 0;
    virtual int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                     std::uint8_t* buffer, std::uint8_t length) = 0;
    virtual TransportError LastTransportError() const { return {}; }
};
