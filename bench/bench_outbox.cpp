// What the outbox costs: one save of the draft as it is made (the whole file under a temporary name, fsync,
// rename, fsync of the folder, through the shared private-file unit), against the floor of the same bytes
// written and synced with bare system calls; one entry's save as a post starts; and what a key costs the
// outbox while the user types, which must be no save at all; and a post's picture kept as it starts.
#include "Outbox.h"
#include "OutboxFormat.h"
#include "OutboxStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vaziv::Outbox;

namespace {

// fsync costs what the disk under the user's state costs, so the folder is made where the benchmark runs
// (the build folder), not under /tmp, which is often a tmpfs where fsync does nothing.
QString benchFolder(const char *name)
{
    const QString base = qEnvironmentVariableIsEmpty("VAZIV_BENCH_STATE_DIR")
                             ? QDir::currentPath() + QStringLiteral("/outbox-bench")
                             : qEnvironmentVariable("VAZIV_BENCH_STATE_DIR");
    const QString folder = base + u'/' + QLatin1StringView(name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

// A post of the service's full length, with accented letters and a sign outside the BMP.
QString typedText(int variant)
{
    QString text = QStringLiteral("Grüße aus Zürich 😀 — a post typed to its end, with the next thought ");
    while (text.size() < 280)
        text += QStringLiteral("and more words ");
    text.truncate(279);
    return text + QChar(u'a' + variant % 2);
}

void saveDraft(benchmark::State &state)
{
    Store store(benchFolder("draft"));
    int n = 0;
    for (auto _ : state) {
        const Draft draft{typedText(++n), QDateTime::currentDateTimeUtc(), {}};
        if (!store.writeDraft(draft)) {
            state.SkipWithError(qPrintable(store.errorString()));
            return;
        }
    }
}

void saveEntry(benchmark::State &state)
{
    Store store(benchFolder("entry"));
    Entry entry{QStringLiteral("00000000000000b1"),
                typedText(0),
                QDateTime::currentDateTimeUtc(),
                QDateTime::currentDateTimeUtc(),
                {AccountState{QStringLiteral("twitter"), State::Sending, 0, {}}},
                {}};
    int n = 0;
    for (auto _ : state) {
        entry.text = typedText(++n);
        if (!store.writeEntry(entry)) {
            state.SkipWithError(qPrintable(store.errorString()));
            return;
        }
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The least any save that survives a power cut must do: write, fsync, rename, fsync of the folder.
void bareSave(benchmark::State &state)
{
    const QByteArray folder = QFile::encodeName(benchFolder("bare"));
    const QByteArray temp = folder + "/.draft.json-tmp";
    const QByteArray path = folder + "/draft.json";
    int n = 0;
    for (auto _ : state) {
        const QByteArray bytes = encodeDraft({typedText(++n), QDateTime::currentDateTimeUtc(), {}});
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!ok || ::rename(temp.constData(), path.constData()) != 0 || dir < 0 || ::fsync(dir) != 0) {
            state.SkipWithError("the bare save failed");
            return;
        }
        ::close(dir);
    }
}

// A post with a 4 MB picture as it starts: the picture's copy and the entry that names it, each written whole
// and synced, against the bare save of the same picture's bytes alone. Each round's picture is new, as a
// second try of the same one writes nothing.
QByteArray pictureBytes(int variant)
{
    QByteArray bytes(4 * 1000 * 1000, '\x5a');
    std::memcpy(bytes.data(), &variant, sizeof variant);
    return bytes;
}

void pictureSave(benchmark::State &state)
{
    Outbox outbox(benchFolder("picture"));
    outbox.load();
    int n = 0;
    for (auto _ : state) {
        const Vaziv::Posting::Image image{pictureBytes(++n), "image/jpeg", QStringLiteral("a photo"),
                                          QSize(2000, 1500), false};
        const Entry entry = outbox.beginPost(typedText(n), {QStringLiteral("twitter")}, {}, {image});
        state.PauseTiming();
        if (entry.images.size() != 1) {
            state.SkipWithError("the picture's copy was not written");
            return;
        }
        outbox.finishPost(entry.id, AccountState{QStringLiteral("twitter"), State::Sent, 200, {}});
        state.ResumeTiming();
    }
}

void barePictureSave(benchmark::State &state)
{
    const QByteArray folder = QFile::encodeName(benchFolder("bare-picture"));
    const QByteArray temp = folder + "/.picture-tmp";
    const QByteArray path = folder + "/picture";
    int n = 0;
    for (auto _ : state) {
        const QByteArray bytes = pictureBytes(++n);
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!ok || ::rename(temp.constData(), path.constData()) != 0 || dir < 0 || ::fsync(dir) != 0) {
            state.SkipWithError("the bare save failed");
            return;
        }
        ::close(dir);
    }
}

// What a key costs the outbox: the window tells it that the line changed. No file may be written until
// typing rests, whatever the number of keys.
void keyPath(benchmark::State &state)
{
    const QString folder = benchFolder("keys");
    Outbox outbox(folder);
    outbox.load();
    QString line;
    outbox.setDraftSource([&line] { return line; });
    for (auto _ : state) {
        line += u'x';
        if (line.size() > 280)
            line.clear();
        outbox.draftEdited();
    }
    if (QFile::exists(folder + u'/' + DraftFileName))
        state.SkipWithError("a key saved the draft");
}

} // namespace

BENCHMARK(saveDraft)->Name("outbox/save_draft/vaziv")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(saveEntry)->Name("outbox/save_entry/vaziv")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bareSave)->Name("outbox/save_draft/bare")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(keyPath)->Name("outbox/key/vaziv");
BENCHMARK(pictureSave)->Name("outbox/save_picture/vaziv")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(barePictureSave)->Name("outbox/save_picture/bare")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The draft's timer needs an event loop's thread, though no event is ever processed here.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
