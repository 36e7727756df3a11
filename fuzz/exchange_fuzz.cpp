// Both exchanges against a fuzzed device, through the simulated cable driver in simulated
// time. The device is the simulator's honest model whose every answer the input may replace,
// cut, delay, prefix with junk or extend. The input never carries the byte 0xE7, which the
// device's block and the programmed image hold in their PIN and password fields only.
//
// Invariants (a violation traps, so libFuzzer keeps the input):
// - no sanitizer report;
// - a programming succeeds only when the whole image went out in frames and the end frame
//   was answered;
// - no PIN or password byte of the programmed image, or of a block read whole, reaches the
//   exchange log;
// - a reading's data length stays within 0..4096;
// - once the device has gone quiet in the middle of a transfer, the exchange ends by itself.
#include "devsim/device_model.h"
#include "link/cable_driver.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "link/log_masking.h"
#include "link/sim_cable_driver.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace k7t;

namespace {

const QByteArray kSerial = "K7TFUZZ";
constexpr uint8_t kSecretByte = 0xE7;

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QByteArray deviceBlock()
{
    QByteArray block(kImageSize, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(isSecretImageOffset(i) ? kSecretByte : (i * 37 + 11) & 0x7F);
    return block;
}

// Collects what the model answers, so the input can change it before it goes on the line.
struct Capture : SimLine {
    struct Chunk {
        QByteArray bytes;
        uint64_t atMs;
    };
    std::vector<Chunk> chunks;
    bool pulled = false;
    void sendToHost(const QByteArray& bytes, uint64_t atMs) override { chunks.push_back({bytes, atMs}); }
    void pullAt(uint64_t) override { pulled = true; }
};

class FuzzedDevice : public SimPeer {
public:
    FuzzedDevice(const uint8_t* data, size_t size, DeviceModel& model) : m_data(data), m_size(size), m_model(model) {}

    FTDI_Controller* connection = nullptr;
    bool transferSeen = false;     // the host sent a frame or "NEXT" before the input ran out
    uint64_t exhaustedAtMs = 0;
    bool exhausted = false;

    void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) override
    {
        if (exhausted) {
            // Quiet from here on: the attention, write and read requests repeat until the
            // installer stops them; a transfer must end by itself.
            if (nowMs - exhaustedAtMs > 60000) {
                check(!transferSeen, "a transfer went on after the device fell silent");
                connection->stop();
            }
            return;
        }
        if (bytes.startsWith(char(0x3A)) || bytes == "NEXT")
            transferSeen = true;
        if (m_pos >= m_size) {
            exhausted = true;
            exhaustedAtMs = nowMs;
            return;
        }
        Capture honest;
        m_model.onHostBytes(bytes, nowMs, honest);
        const uint8_t op = next();
        QByteArray reply;
        for (const auto& chunk : honest.chunks)
            reply += chunk.bytes;
        uint64_t at = nowMs;
        switch (op & 7) {
        case 0: // as the model answers, chunk by chunk
            for (const auto& chunk : honest.chunks)
                line.sendToHost(chunk.bytes, chunk.atMs);
            return;
        case 1: // silence
            return;
        case 2: // another answer altogether
            reply = take(next() % 48);
            break;
        case 3: // a junk byte first
            reply.prepend(char(clean(next())));
            break;
        case 4: { // a pause in the middle
            const int cut = reply.isEmpty() ? 0 : next() % reply.size();
            line.sendToHost(reply.left(cut), at);
            reply = reply.mid(cut);
            at += 30;
            break;
        }
        case 5: // more bytes behind it
            reply += take(next() % 160);
            break;
        case 6: // the last byte lost
            reply.chop(1);
            break;
        case 7: // late
            at += next() * 20;
            break;
        }
        line.sendToHost(reply, at);
    }

private:
    static uint8_t clean(uint8_t byte) { return byte == kSecretByte ? uint8_t(kSecretByte - 1) : byte; }
    uint8_t next() { return m_pos < m_size ? clean(m_data[m_pos++]) : 0; }
    QByteArray take(size_t n)
    {
        QByteArray bytes;
        while (n-- > 0 && m_pos < m_size)
            bytes.append(char(next()));
        return bytes;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    DeviceModel& m_model;
};

// The image data of the frames the host sent after its last "WRITE", up to and including the
// first end frame after them; false when no end frame followed.
bool sentImage(const QByteArray& host, QByteArray* image)
{
    const int write = host.lastIndexOf("WRITE");
    if (write < 0)
        return false;
    image->clear();
    for (int pos = write + 5; pos + 2 < host.size();) {
        if (uint8_t(host[pos]) != 0x3A)
            return false; // the host writes nothing but frames after "WRITE"
        const int n = uint8_t(host[pos + 1]);
        if (n == 0)
            return true;
        image->append(host.mid(pos + 2, n));
        pos += n + 3;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir folder;
    static const bool inFolder = QDir::setCurrent(folder.path());
    (void)inFolder;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const bool reading = mode & 1;

    SimClock clock;
    CableDeliveryConfig delivery;
    delivery.instant = mode & 2;
    delivery.pieceIntervalMs = (mode & 4) ? 16 : 1;
    delivery.seed = mode;
    SimCableDriver driver(clock, delivery);
    DeviceConfig config;
    config.writeAnswer = (mode & 8) ? WriteAnswer::ReadyNext : WriteAnswer::Ready;
    DeviceModel model(config);
    const QByteArray block = deviceBlock();
    model.setBlock(block);
    FuzzedDevice device(data + 1, size - 1, model);
    driver.addCable(kSerial, device);
    ScopedCableDriver scoped(driver);

    int result = -1;
    int dataLength = 0;
    bool readTheBlock = false;
    {
        std::unique_ptr<FTDI_Controller> connection(reading ? new FTDI_ReadCtrl(clock) : new FTDI_Controller(clock));
        device.connection = connection.get();
        connection->setSerialNumber(QString::fromLatin1(kSerial));
        check(connection->open(reinterpret_cast<const uint8_t*>(block.constData()), reading ? 0 : int(block.size())) == 0,
              "the simulated cable opens");
        result = connection->runExchange();
        dataLength = connection->dataLength;
        readTheBlock = reading && result == 0 && dataLength == block.size()
                       && std::memcmp(connection->dataBuffer, block.constData(), size_t(block.size())) == 0;
    }
    check(result >= 0 && result <= 3, "a result of 0..3");
    if (reading) {
        check(dataLength >= 0 && dataLength <= kLinkBufferSize, "a data length of at most 4096");
    } else if (result == 0) {
        QByteArray image;
        check(sentImage(driver.hostBytes(kSerial), &image) && image == block,
              "success only after the whole image and the end frame");
    }
    // The secrets are where the host puts them: every byte of the image it sends, and of a
    // block it read whole and in place. (A device that shifts its frames puts its own secret
    // bytes where the host sees other fields; those the host cannot know.)
    if (!reading || readTheBlock) {
        QFile log(QStringLiteral("ProgLog.log"));
        check(log.open(QIODevice::ReadOnly), "the log exists");
        check(!log.readAll().contains("E7"), "no PIN or password byte in the log");
    }
    return 0;
}
