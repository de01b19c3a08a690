#!/usr/bin/python3
"""The system browser of a window test's machine: notes each URL it is asked to open in the file
that NORTWICK_TEST_BROWSER_LOG names, one a line, and visits https pages of the test service as a
browser would, trusting only the test CA."""

import os
import ssl
import sys
import urllib.request


def main():
    for url in sys.argv[1:]:
        with open(os.environ["NORTWICK_TEST_BROWSER_LOG"], "a", encoding="utf-8") as log:
            log.write(url + "\n")
        ca_file = os.environ.get("NORTWICK_TEST_CA_FILE")
        if url.startswith("https://") and ca_file:
            try:
                context = ssl.create_default_context(cafile=ca_file)
                urllib.request.urlopen(url, context=context, timeout=10).read()
            except OSError:
                pass  # a page that does not load is the user's to see, not the client's


if __name__ == "__main__":
    main()
