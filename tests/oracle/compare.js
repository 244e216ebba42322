// Sets the program's count (tests/oracle/count_probe.cpp) against the service's own text library on
// many texts and prints how often they agree; scripts/count-oracle runs it.
//   node compare.js PROBE DATA_DIR [RANDOM_TEXTS [START]]
// The texts: every text of the library's conformance files in DATA_DIR (all sections), every BMP unit
// in nine settings that show which of the library's classes it belongs to, and RANDOM_TEXTS texts put
// together from pieces that links, emoji and the weights turn on. For each: the weighted length, the
// links (start, end, text) and that the cut weighs at most 280 by the library and keeps a text that fits.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const twitter = require('twitter-text');

const [probe, dataDir, randomArg, startArg] = process.argv.slice(2);
const randomCount = Number(randomArg || 20000);
let state = Number(startArg || 1);

// The texts of a conformance file: its double-quoted `text:` values, YAML escapes undone.
function conformanceTexts(file) {
    const texts = [];
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        const m = line.match(/^\s*text: "(.*)"\s*$/);
        if (!m)
            continue;
        texts.push(m[1].replace(/\\(U[0-9A-Fa-f]{8}|u[0-9A-Fa-f]{4}|x[0-9A-Fa-f]{2}|.)/g, (_, e) => {
            if (e[0] === 'U' || e[0] === 'u' || e[0] === 'x')
                return String.fromCodePoint(parseInt(e.slice(1), 16));
            return { n: '\n', t: '\t', r: '\r', '0': '\0', '"': '"', '\\': '\\', '/': '/', ' ': ' ' }[e] ?? e;
        }));
    }
    return texts;
}

function random(n) {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
}

const pieces = [
    'http://', 'https://', 'HTTPS://', 'www.', 'example', 'com', 'co', 'org', 'jp', 't.co/', 'bit.ly/', 'abc',
    'ABC', '.', '.', '.', '/', '/', '?', '#', '=', '&', '(', ')', '-', '_', '@', ':', '8080', ' ', ' ', '\n', ',',
    "'", '"', '`', '~', '%20', '!', '$', '+', '*', '[', ']', '|', ';', '日本', '語', '。', '．', '｡', 'é', 'ü',
    'Ä', 'Ж', 'ж', 'ᲀ', 'ſ', '\u212A', 'İ', 'ß', 'µ', '\u2013', 'xn--', 'XN--', 'ls8h', 'みんな', '中国', 'பாரத',
    'پاکستان', 'рф', 'РФ', 'ελ', 'ΕΛ', 'онлайн', 'vermögensberatung', 'VERMÖGENSBERATUNG', '\u202A', '\u202C',
    '\u2066', '\u2069', '\u200E', '\u061C', '\u200B', '\u200C', '\u200D', '\uFE0F', '\uFE0E', '\u20E3', '1', '2',
    '0', '9', '*', '😀', '👨', '👩', '👧', '🏽', '🏻', '🇺', '🇸', '🇯', '🇵', '🏴', '\u{E0067}', '\u{E0062}',
    '\u{E007F}', '©', '®', '™', '☺', '✌', '❤', '☝', '⛹', '♀', '\u2642', '🏳', '🌈', 'e\u0301', '\u0301',
    '\u0327', 'A\u030A', '\u212B', '\u1100\u1161', '\u11A8', '\ud83d', '\ude00', '\uFFFE', '\uFEFF', '\uFFFF',
    '\u2000', '\u200A', '\u2028', '\u3000', '\u00A0', '\u0085', '\u2010', '\u201F', '\u2032', '\u2038', '\u10FF',
    '\u1100', 'localhost', '127.0.0.1', '192.168.0.1', '[::1]', 'a'.repeat(62), 'b'.repeat(64),
    'あいうえおかきくけこ'.repeat(2), 'x'.repeat(40), 'X'.repeat(41), 'twitter', 'mail', 'gov', 'tar', 'bz2',
    'index.php', 'Primer_(film)', '(a(b)c)', 'comx', 'cox', 'co_', 'a-', '-a', 'a_b', '\ue50a',
];

function randomText(most) {
    const count = 1 + random(most);
    let text = '';
    for (let i = 0; i < count; ++i)
        text += pieces[random(pieces.length)];
    return text;
}

function realisticText() {
    const words = ['see', 'the', 'new', 'post', 'at', 'über', 'café', '日本語の', 'テキスト', 'новости', '🙂', '👍🏽'];
    const links = ['https://example.com/a/b?c=d#e', 'www.example.org', 'github.com/owner/repo', 't.co/x1Y2z3',
                   'http://t.co/abcdefghij', 'example.co.uk/path_(x)', 'https://例え.jp/パス', 'foo.bar.com.'];
    let text = '';
    const count = 20 + random(80);
    for (let i = 0; i < count; ++i)
        text += (random(8) === 0 ? links[random(links.length)] : words[random(words.length)]) + (random(10) ? ' ' : '\n');
    return text;
}

// Every BMP unit c in settings that show the library's classes: labels, what stands before a link,
// paths and their ends, queries, ASCII hosts, domains, and emoji leads.
function unitTexts() {
    const texts = [];
    for (let u = 0; u < 0x10000; ++u) {
        const c = String.fromCharCode(u);
        texts.push('http://a' + c + 'b.com/x', c + 'a.com', 'http://a.com/a' + c + 'b',
                   'http://a.com/a' + c + ' ', 'http://a.com/?a' + c + 'b ', 'a' + c + 'b.com',
                   'a.co' + c + ' http://a.c' + c + 'm', c + '\ufe0f' + c + '\u20e3', 'http' + c + '://x' + c + '--a.com');
    }
    return texts;
}

const hex = s => s.length ? Array.from({ length: s.length }, (_, i) => s.charCodeAt(i).toString(16).padStart(4, '0')).join('') : '';
const unhex = h => h === '-' ? '' : h.match(/.{4}/g).map(x => String.fromCharCode(parseInt(x, 16))).join('');
const show = s => JSON.stringify(s);

function probeAll(texts) {
    const run = spawnSync(probe, [], { input: texts.map(hex).join('\n') + '\n', maxBuffer: 1 << 30 });
    if (run.status !== 0)
        throw new Error(`${probe} failed: ${run.stderr}`);
    const lines = run.stdout.toString().split('\n');
    return texts.map((_, i) => {
        const f = lines[i].split(' ');
        const links = [];
        for (let k = 2; k + 2 < f.length; k += 3)
            links.push([Number(f[k]), Number(f[k + 1]), unhex(f[k + 2])]);
        return { weight: Number(f[0]), cut: Number(f[1]), links };
    });
}

function compare(name, texts) {
    const ours = probeAll(texts);
    let weights = 0, links = 0, cuts = 0;
    const shown = [];
    texts.forEach((text, i) => {
        const theirs = twitter.parseTweet(text).weightedLength;
        const theirLinks = twitter.extractUrlsWithIndices(text).map(l => [l.indices[0], l.indices[1], l.url]);
        const sameWeight = theirs === ours[i].weight;
        const sameLinks = JSON.stringify(theirLinks) === JSON.stringify(ours[i].links);
        const cut = text.slice(0, ours[i].cut);
        const cutWeight = twitter.parseTweet(cut).weightedLength;
        const goodCut = cutWeight <= 280 && (theirs > 280 || ours[i].cut === text.length);
        weights += sameWeight;
        links += sameLinks;
        cuts += goodCut;
        if ((!sameWeight || !sameLinks || !goodCut) && shown.length < 12)
            shown.push(`  ${show(text)}\n    weight ours ${ours[i].weight} library ${theirs}; links ours ` +
                       `${show(ours[i].links)} library ${show(theirLinks)}; cut ${ours[i].cut} weighs ${cutWeight}`);
    });
    console.log(`${name}: ${texts.length} texts; weights agree ${weights}, links agree ${links}, cuts sound ${cuts}`);
    for (const s of shown)
        console.log(s);
    return weights === texts.length && links === texts.length && cuts === texts.length;
}

let ok = true;
ok = compare('conformance texts', [...conformanceTexts(path.join(dataDir, 'validate.yml')),
                                   ...conformanceTexts(path.join(dataDir, 'extract.yml'))]) && ok;
ok = compare('every BMP unit in nine settings', unitTexts()) && ok;
ok = compare('random pieces', Array.from({ length: randomCount }, () => randomText(30))) && ok;
ok = compare('long random pieces', Array.from({ length: Math.max(1, randomCount / 20) }, () => randomText(400))) && ok;
ok = compare('prose with links', Array.from({ length: Math.max(1, randomCount / 20) }, realisticText)) && ok;
process.exit(ok ? 0 : 1);
