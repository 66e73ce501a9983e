/*
 * Puts the outcome of an update into plain sentences for the user. DescribeFailure joins fragments
 * from the helpers (what was exchanged, who answered, in which phase) into one line; the fragments
 * are lower case and carry their article, so they fit in mid-sentence. NextStep does not depend on
 * that line: it looks only at the identification made after the run. Nothing here keeps state or
 * talks to a device.
 */
#include "cli/failure_text.h"
#include "cli/report.h"

namespace {

// There is no default case, so a compiler that checks enum switches can point out a phase added
// without words; the last return serves a value outside the enumerators.
const char* PhaseWords(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::BootEntry:
            return "the bootloader entry";
        case UpdatePhase::Erase:
            return "the erase phase";
        case UpdatePhase::Program:
            return "the program pass";
        case UpdatePhase::Verify:
            return "the verify pass";
        case UpdatePhase::FirstBlock:
            return "the closing write of the first block";
        case UpdatePhase::AppMode:
            return "the return to the application";
    }
    return "the update";
}

const char* CommandWords(std::uint16_t command) {
    switch (command) {
        case IAP_CMD_START:
            return "the start command";
        case IAP_CMD_ERASE:
            return "the erase command";
        case IAP_CMD_WRITE:
            return "the write command";
        case IAP_CMD_APP_MODE:
            return "the command to return to the application";
        default:
            return "a command";
    }
}

// Who answers for the transport when a transfer fails.
const char* Answerer(TransportKind transport, const TransportError& error) {
    // The error's own space decides first. An errno, or an error without a space, does not tell
    // who answered, so the transport does: an errno over Usb reads "the USB device", over another
    // transport "the bus".
    switch (error.space) {
        case TransportErrorSpace::Nvapi:
            return "NVAPI";
        case TransportErrorSpace::Hid:
            return "the USB device";
        case TransportErrorSpace::Errno:
        case TransportErrorSpace::None:
            break;
    }
    return transport == TransportKind::Usb ? "the USB device" : "the bus";
}

// "block 3 of 8 (0x1104)" or "the erase command (0x1000..0xEFFF)".
std::string Exchange(const ExchangePlace& where) {
    if (where.kind == ExchangeKind::Block)
        return "block " + std::to_string(where.block) + " of " + std::to_string(where.blocks) + " (" +
               Hex32(where.address) + ")";
    std::string text = CommandWords(where.command);
    if (where.hasAddress) text += " (" + Hex32(where.address) + ".." + Hex32(where.endAddress) + ")";
    return text;
}

}  // namespace

std::string DescribeFailure(const UpdateOutcome& outcome, TransportKind transport) {
    // Without a recorded failure there is nothing to place; this return also guards the
    // dereferences of outcome.failure below.
    if (!outcome.failure) return "the update failed";
    const ExchangePlace& where = outcome.failure->where;
    const ExchangeResult& result = outcome.failure->result;
    const std::string exchange = Exchange(where);
    const std::string in = std::string(" in ") + PhaseWords(where.phase);
    std::string line;
    switch (result.outcome) {
        case Outcome::Accepted:
            line = exchange + " was accepted" + in;
            break;
        case Outcome::Refused:
            line = exchange + " was refused by the controller" + in + " (acknowledgement " +
                   AckBytes(result.ack) + ")";
            break;
        case Outcome::NotDelivered:
            // A failed transport has a name and a meaning to quote; otherwise the line can only
            // say that the exchange did not go out.
            if (result.transport.Failed())
                line = std::string(Answerer(transport, result.transport)) + " answered " +
                       result.transport.name + " when " + exchange + " was sent" + in + ": " +
                       result.transport.meaning;
            else
                line = exchange + " could not be sent" + in;
            break;
        case Outcome::NoAnswer:
            // Two cases share this outcome: the read of the acknowledgement itself failed, or the
            // transport reported no error and the reply's bytes are shown instead.
            if (result.transport.Failed())
                line = std::string(Answerer(transport, result.transport)) + " answered " +
                       result.transport.name + " when the acknowledgement of " + exchange + " was read" + in +
                       ": " + result.transport.meaning;
            else
                line = exchange + " was not acknowledged" + in + " (the reply read " + AckBytes(result.ack) +
                       ")";
            break;
        case Outcome::Stopped:
            line = "stopped before " + exchange + in;
            break;
    }
    // One further failure adds "(and 1 more exchange failed after it)", two add "2 more
    // exchanges"; zero adds nothing.
    if (outcome.otherFailures > 0)
        line += " (and " + std::to_string(outcome.otherFailures) + " more exchange" +
                (outcome.otherFailures == 1 ? "" : "s") + " failed after it)";
    return line;
}

std::string NextStep(const std::optional<Identification>& after) {
    if (!after)
        return "the controller stays in its bootloader until an update succeeds: run the update again";
    switch (after->source) {
        case IdSource::Bootloader:
            return "the controller is in its bootloader: run the update again to recover it";
        case IdSource::DeviceType:
        case IdSource::Region:
        case IdSource::Idle:
            return "the controller still runs its application: check the image and the bus, and run the "
                   "update "
                   "again";
        // Leaves the switch for the advice about the card and its bus.
        case IdSource::NoAnswer:
            break;
    }
    return "nothing answers the identification now: check the card and its bus with 'drevik list', then run "
           "the update again";
}
