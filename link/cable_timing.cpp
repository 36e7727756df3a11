/*
 * Models serial timing: wire times per byte, ReplyGatherer deciding when a gathered burst is
 * released, and CableDelivery turning device chunks into a queue of timed pieces that the host
 * drains from the front with nextPieceUs and takePiece. The two line directions and the hand-over
 * timer keep their own moments across calls.
 */
#include "link/cable_timing.h"

#include <algorithm>

namespace k7t {

uint64_t wireTimeUs(int bytes, uint32_t baud)
{
    if (bytes <= 0)
        return 0;
    baud = std::max<uint32_t>(baud, 1);
    // Ten bits per byte, rounded up: one byte at 115200 gives 10,000,000 / 115200 = 86.8, so 87
    // µs; a zero baud counts as 1.
    return (uint64_t(bytes) * 10 * 1000000 + baud - 1) / baud;
}

uint64_t quietGapUs(uint32_t baud, uint32_t handOverMs)
{
    // At 115200 the 24 characters take 2084 µs; a 1 ms hand-over makes the gap 3084 µs.
    return wireTimeUs(24, baud) + uint64_t(handOverMs) * 1000;
}

void ReplyGatherer::arrived(uint64_t nowUs)
{
    if (!m_gathering) {
        m_gathering = true;
        m_firstUs = nowUs;
    }
    m_lastUs = nowUs;
}

uint64_t ReplyGatherer::releaseAtUs() const
{
    // Gap 2084, latency 16000, burst from 0 to 15000: min(17084, 16000) gives 16000, the latency
    // bound.
    return std::min(m_lastUs + m_gapUs, m_firstUs + m_latencyUs);
}

CableDelivery::CableDelivery(CableDeliveryConfig config) : m_config(config), m_random(config.seed) {}

void CableDelivery::setConfig(const CableDeliveryConfig& config)
{
    m_config = config;
    m_random.seed(config.seed);
}

void CableDelivery::addToPiece(char byte, uint64_t atUs)
{
    if (m_pieces.empty() || m_pieces.back().atUs != atUs)
        m_pieces.push_back({QByteArray(), atUs});
    m_pieces.back().bytes.append(byte);
    m_lastPieceUs = atUs;
}

void CableDelivery::send(const QByteArray& bytes, uint64_t atMs)
{
    if (bytes.isEmpty())
        return;
    if (m_config.instant) { // in the order queued, each not before its moment
        // Never before the newest queued piece, so pieces stay in time order.
        const uint64_t atUs = std::max(atMs * 1000, m_lastPieceUs);
        for (char byte : bytes)
            addToPiece(byte, atUs);
        return;
    }
    const uint32_t low = std::min(m_config.answerDelayMinMs, m_config.answerDelayMaxMs);
    const uint32_t high = std::max(m_config.answerDelayMinMs, m_config.answerDelayMaxMs);
    const uint64_t delayUs = uint64_t(std::uniform_int_distribution<uint32_t>(low, high)(m_random)) * 1000;
    // A chunk waits for the previous chunk's last byte to leave the line.
    const uint64_t startUs = std::max(atMs * 1000 + delayUs, m_lineFreeUs);
    const uint64_t intervalUs = uint64_t(m_config.pieceIntervalMs) * 1000;
    for (int k = 0; k < bytes.size(); ++k) {
        const uint64_t arrivalUs = startUs + wireTimeUs(k + 1, m_config.baud);
        if (arrivalUs > m_lastPieceUs) // the cable's buffer is empty: its timer starts anew
            m_timerStartUs = arrivalUs;
        uint64_t handOverUs = arrivalUs;
        if (intervalUs > 0) {
            // Rounds up to the next whole interval after the timer start, at least one: interval
            // 1000 and timer at 5087 put bytes arriving at 5087 and 5174 both at 6087, in one
            // piece.
            const uint64_t ticks = std::max<uint64_t>(1, (arrivalUs - m_timerStartUs + intervalUs - 1) / intervalUs);
            handOverUs = m_timerStartUs + ticks * intervalUs;
        }
        addToPiece(bytes[k], handOverUs);
    }
    m_lineFreeUs = startUs + wireTimeUs(int(bytes.size()), m_config.baud);
}

uint64_t CableDelivery::hostBytesReachDevice(int count, uint64_t nowMs)
{
    if (m_config.instant || count <= 0)
        return nowMs;
    const uint64_t startUs = std::max(nowMs * 1000, m_hostLineFreeUs);
    m_hostLineFreeUs = startUs + wireTimeUs(count, m_config.baud);
    // Rounded up to a millisecond: 5 bytes (435 µs) on an idle line at 10 ms give 11.
    return (m_hostLineFreeUs + 999) / 1000;
}

QByteArray CableDelivery::takePiece()
{
    if (m_pieces.empty())
        return QByteArray();
    QByteArray bytes = std::move(m_pieces.front().bytes);
    m_pieces.pop_front();
    return bytes;
}

void CableDelivery::dropAfter(uint64_t atUs)
{
    while (!m_pieces.empty() && m_pieces.back().atUs > atUs)
        m_pieces.pop_back();
}

void CableDelivery::clear()
{
    m_pieces.clear();
}

} // namespace k7t
