#!/usr/bin/python3
"""The peer a user would pick instead: Python's requests-oauthlib posting the same status to the same
local service, one post after another in one process. Logs in with the PIN flow first, then prints one
JSON object: the seconds per post of each round.

Usage: post_requests_oauthlib.py BASE_URL POSTS_PER_ROUND ROUNDS [VERSION]
VERSION 2 posts as today's interface does: JSON to /2/tweets, alternating between two texts, since the
service refuses the same text twice in a row. The consumer key and secret come from VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET.
"""
import json
import os
import re
import sys
import time
import urllib.parse

import requests
from requests_oauthlib import OAuth1, OAuth1Session


def status_text():
    """The status every contender posts: 140 UTF-16 code units of mixed text."""
    text = "Café crème à Zürich, naïve façade — déjà vu! Ελλάδα & São Paulo: 100% \U0001F600 (ok?) "
    filler = "posting a b "
    i = 0
    # The limit counts UTF-16 code units; the sign outside the Basic Multilingual Plane takes two.
    while len(text.encode("utf-16-le")) // 2 < 140:
        text += filler[i % len(filler)]
        i += 1
    return text


def token_reply(reply):
    if reply.status_code != 200:
        sys.exit(f"post_requests_oauthlib: the service refused the login ({reply.status_code}: {reply.text.strip()})")
    return dict(urllib.parse.parse_qsl(reply.text.strip()))


def login(base, key, secret):
    # The service takes both token requests as GET, so they are signed requests of their own rather than
    # OAuth1Session's token helpers, which post.
    token = token_reply(requests.get(base + "/oauth/request_token",
                                     auth=OAuth1(key, client_secret=secret, callback_uri="oob"), timeout=10))
    # The service accepts a PIN only once its authorization page has shown it.
    page = requests.get(base + "/oauth/authorize", params={"oauth_token": token["oauth_token"]}, timeout=10)
    pin = re.search(r'id="pin">([0-9]+)<', page.text)
    if not pin:
        sys.exit("post_requests_oauthlib: the authorization page shows no PIN")
    access = token_reply(requests.get(
        base + "/oauth/access_token",
        auth=OAuth1(key, client_secret=secret, resource_owner_key=token["oauth_token"],
                    resource_owner_secret=token["oauth_token_secret"], verifier=pin.group(1)),
        timeout=10))
    return OAuth1Session(key, client_secret=secret, resource_owner_key=access["oauth_token"],
                         resource_owner_secret=access["oauth_token_secret"])


def main():
    base, posts, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    version = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    session = login(base, os.environ["VAZIV_CONSUMER_KEY"], os.environ["VAZIV_CONSUMER_SECRET"])
    text = status_text()
    texts = [text, text[:-1] + ("!" if text[-1] == "." else ".")]
    count = [0]

    def post():
        if version == 2:
            count[0] += 1
            reply = session.post(base + "/2/tweets", json={"text": texts[count[0] % 2]}, timeout=10)
            ok = reply.status_code == 201 and '"data"' in reply.text
        else:
            reply = session.post(base + "/1/statuses/update.xml", data={"status": text}, timeout=10)
            ok = reply.status_code == 200 and "<status>" in reply.text
        if not ok:
            sys.exit(f"post_requests_oauthlib: a post was not accepted ({reply.status_code})")

    post()  # one before any timing, so that a fault shows as an error rather than a figure
    per_post = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(posts):
            post()
        per_post.append((time.perf_counter() - start) / posts)
    print(json.dumps({"seconds_per_post": per_post}))


if __name__ == "__main__":
    main()
