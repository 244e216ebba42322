// A long text cut into a thread's parts by each network's count: where the cut falls (a paragraph, a
// sentence, a clause, a word, a character), what it never cuts (links, mentions, hashtags, characters), the
// numbers' room, and every part within every chosen network's room.
#include "ThreadSplit.h"

#include <QtTest>

using namespace Vaziv::Threads;

namespace {

enum Net { Service = 1, Mastodon = 2, Bluesky = 4 };

QList<PartRule> rulesOf(int nets)
{
    QList<PartRule> rules;
    if (nets & Service)
        rules.append(serviceRule());
    if (nets & Mastodon)
        rules.append(mastodonRule());
    if (nets & Bluesky)
        rules.append(blueskyRule());
    return rules;
}

// `n` characters of four-letter words with one blank between them (one after every fifth character), ending
// in a letter: a text whose word breaks are known by position.
QString words(int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += (i % 5 == 4 && i != n - 1) ? QChar(u' ') : QChar(u'a' + i % 5);
    return text;
}

// The same, beginning with a capital, as a sentence does.
QString sentence(int n)
{
    QString text = words(n);
    text[0] = text[0].toUpper();
    return text;
}

QString withoutBlanks(QString text)
{
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}

} // namespace

class tst_ThreadSplit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void split_data();
    void split();
    void numberAtSend();
};

void tst_ThreadSplit::split_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("nets");
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<QStringList>("parts");

    // Within the room it stays one part, as it is, blanks and all, and gets no number.
    QTest::newRow("fits-whole") << QStringLiteral(" Hello,\n\nworld ") << int(Service) << true
                                << QStringList{QStringLiteral(" Hello,\n\nworld ")};
    QTest::newRow("exactly-the-limit") << words(280) << int(Service) << true << QStringList{words(280)};
    QTest::newRow("limit-then-more") << words(280) + QStringLiteral(" b") << int(Service) << false
                                     << QStringList{words(280), QStringLiteral("b")};
    // " 1/2" takes four of the 280: a part of 276 is exactly the limit with it.
    QTest::newRow("limit-with-number") << words(276) + QStringLiteral(" bbbbb") << int(Service) << true
                                       << QStringList{words(276), QStringLiteral("bbbbb")};

    // English: a paragraph's end wins wherever it falls (also with CRLF); a sentence beats the clause and the
    // words after it; a clause wins where the only sentence end would leave a stub ("Yes.").
    const QString p1 = words(100) + u'.';
    const QString p2 = words(150) + QStringLiteral(". ") + words(100) + u'.';
    QTest::newRow("paragraph") << p1 + QStringLiteral("\n\n") + p2 << int(Service) << false
                               << QStringList{p1, p2};
    QTest::newRow("paragraph-crlf") << p1 + QStringLiteral("\r\n \r\n") + p2 << int(Service) << false
                                    << QStringList{p1, p2};
    const QString s1 = words(150) + QStringLiteral(", ") + words(50) + QStringLiteral(".\"");
    QTest::newRow("sentence") << s1 + u' ' + sentence(100) + u'.' << int(Service) << false
                              << QStringList{s1, sentence(100) + u'.'};
    // "e.g." before a small letter ends no sentence.
    const QString eg = words(150) + QStringLiteral(" e.g. ") + words(60) + u',';
    QTest::newRow("abbreviation") << eg + u' ' + words(100) << int(Service) << false
                                  << QStringList{eg, words(100)};
    const QString c1 = QStringLiteral("Yes. ") + sentence(200) + u',';
    QTest::newRow("clause") << c1 + u' ' + words(150) + u'.' << int(Service) << false
                            << QStringList{c1, words(150) + u'.'};
    // Words: the last blank within the room, which the number makes smaller.
    QTest::newRow("words") << words(400) << int(Service) << false << QStringList{words(279), words(120)};
    QTest::newRow("words-numbered") << words(400) << int(Service) << true
                                    << QStringList{words(274), words(125)};
    // The tightest of three networks decides: the service's 280 before Bluesky's 300 and Mastodon's 500.
    QTest::newRow("tightest") << words(400) << int(Service | Mastodon | Bluesky) << false
                              << QStringList{words(279), words(120)};
    // Mastodon's 500, three parts, numbered " n/3" (a guess of two parts gives way to three).
    QTest::newRow("mastodon-numbered") << words(1200) << int(Mastodon) << true
                                       << QStringList{words(494), words(1200).mid(495, 494), words(210)};

    // German: compounds stay whole where a blank can end the part; one longer than a part is cut between
    // characters, umlauts whole.
    const QString compound =
        QStringLiteral("Rindfleischetikettierungs\u00fcberwachungsaufgaben\u00fcbertragungsgesetz");
    QTest::newRow("german") << (compound + u' ').repeated(6).trimmed() << int(Bluesky) << false
                            << QStringList{(compound + u' ').repeated(4).trimmed(),
                                           (compound + u' ').repeated(2).trimmed()};
    const QString donau = QStringLiteral("Donaudampfschifffahrtsgesellschaft").repeated(10);
    QTest::newRow("german-no-blank") << donau << int(Bluesky) << false
                                     << QStringList{donau.left(300), donau.mid(300)};

    // Japanese: "。" ends a sentence with no blank after it; each character weighs two on the service.
    const QString neko = QStringLiteral("\u543e\u8f29\u306f\u732b\u3067\u3042\u308b\u3002");
    QTest::newRow("japanese") << neko.repeated(20) << int(Service) << true
                              << QStringList{neko.repeated(17), neko.repeated(3)};
    // "、" is a clause's end; the sentence end (after one clause) would leave less than half.
    const QString clause = QStringLiteral("\u4eca\u65e5\u306f\u96e8\u3067\u3059\u3001");
    const QString jaLong = QStringLiteral("\u732b\u3002") + clause.repeated(30);
    QTest::newRow("japanese-clause") << jaLong << int(Service) << false
                                     << QStringList{jaLong.left(2 + 7 * 19), clause.repeated(11)};

    // Emoji sequences are one character: a family (five code points) is never cut. The service weighs it
    // two; Bluesky's 3000 bytes hold 166 of its 18.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("zwj-service") << family.repeated(150) << int(Service) << false
                                 << QStringList{family.repeated(140), family.repeated(10)};
    QTest::newRow("zwj-bluesky") << family.repeated(200) << int(Bluesky) << false
                                 << QStringList{family.repeated(166), family.repeated(34)};

    // At the limit a link, a mention or a hashtag goes whole to the next part, although Unicode would allow
    // a line break inside it (after "/" or "-", between ideographs) that would fit.
    const QString link = QStringLiteral("https://example.com/a/long/path/to/somewhere");
    QTest::newRow("link-at-limit") << words(270) + u' ' + link << int(Bluesky) << false
                                   << QStringList{words(270), link};
    const QString mention = QStringLiteral("@alice-smith.bsky.social");
    QTest::newRow("mention-at-limit")
        << words(280) + u' ' + mention << int(Bluesky) << false << QStringList{words(280), mention};
    const QString remote = QStringLiteral("@alice-smith@mastodon.example");
    QTest::newRow("remote-mention-at-limit")
        << words(280) + u' ' + remote << int(Bluesky) << false << QStringList{words(280), remote};
    const QString tag = QStringLiteral("#\u6771\u4eac\u30bf\u30ef\u30fc");
    QTest::newRow("hashtag-at-limit")
        << words(270) + u' ' + tag << int(Service) << false << QStringList{words(270), tag};
    // The service weighs any link 23: a long one fits where its letters would not.
    const QString longLink = QStringLiteral("https://example.com/") + QString(300, u'x');
    QTest::newRow("long-link-service")
        << words(250) + u' ' + longLink + QStringLiteral(" and more") << int(Service) << false
        << QStringList{words(250) + u' ' + longLink + QStringLiteral(" and"), QStringLiteral("more")};
    // On Bluesky it cannot fit anywhere: it stands alone, over the room, and the rest goes on.
    QTest::newRow("link-over-part") << QStringLiteral("see ") + longLink + QStringLiteral(" then")
                                    << int(Bluesky) << false
                                    << QStringList{QStringLiteral("see"), longLink, QStringLiteral("then")};
}

void tst_ThreadSplit::split()
{
    QFETCH(QString, text);
    QFETCH(int, nets);
    QFETCH(bool, numbered);
    QFETCH(QStringList, parts);
    const QList<PartRule> rules = rulesOf(nets);
    const QStringList got = splitThread(text, rules, numbered);
    QCOMPARE(got, parts);

    // Whatever the row: nothing lost or added but blanks at the breaks, no empty part, and every part that
    // is not one link alone within every rule with its number.
    QCOMPARE(withoutBlanks(got.join(QString())), withoutBlanks(text));
    for (qsizetype i = 0; i < got.size(); ++i) {
        QVERIFY(!got[i].trimmed().isEmpty());
        if (!got[i].startsWith(QLatin1StringView("https://")))
            QVERIFY2(partFits(got[i], rules, int(i) + 1, int(got.size()), numbered), qPrintable(got[i]));
    }
}

void tst_ThreadSplit::numberAtSend()
{
    QCOMPARE(partNumber(2, 3), QStringLiteral(" 2/3"));
    QCOMPARE(partNumber(10, 12), QStringLiteral(" 10/12"));
    // The number's room is that of the count it is sent with.
    const QList<PartRule> rules{serviceRule()};
    QVERIFY(partFits(words(276), rules, 1, 2, true));
    QVERIFY(!partFits(words(276), rules, 10, 12, true));
    QVERIFY(partFits(words(276), rules, 10, 12, false));
    QVERIFY(partFits(words(280), rules, 1, 1, true));
}

QTEST_GUILESS_MAIN(tst_ThreadSplit)
#include "tst_threadsplit.moc"
