#!/usr/bin/env python3
"""Writes stub classes for WebView2 interfaces, read from the SDK header.

For each interface named on the command line, class Stub<Name> implements every method of the
interface and of its bases up to IUnknown with E_NOTIMPL, so that the stand-in runtime spells
out only the methods it gives a meaning to. IUnknown's three are left to the object itself.

usage: stubs.py WebView2.h OUTPUT Interface...
"""
import re
import sys


def interfaces(header):
    """name -> (base, [(method name, parameter text)]) of every C++ interface of the header."""
    found = {}
    pattern = re.compile(
        r'MIDL_INTERFACE\("[0-9a-fA-F-]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
        re.S)
    method = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;',
                        re.S)
    for match in pattern.finditer(header):
        name, base, body = match.groups()
        methods = []
        for m in method.finditer(body):
            params = re.sub(r'/\*.*?\*/', ' ', m.group(2), flags=re.S)
            params = ' '.join(params.split())
            methods.append((m.group(1), params))
        found[name] = (base, methods)
    return found


def main():
    header_path, output_path, *names = sys.argv[1:]
    with open(header_path, encoding='utf-8') as f:
        table = interfaces(f.read())
    out = ['// Made by tools/webview2_stand_in/stubs.py from the SDK header; do not edit.',
           '#pragma once',
           '#include "WebView2.h"',
           '#pragma GCC diagnostic push',
           '#pragma GCC diagnostic ignored "-Wunused-parameter"',
           'namespace stand_in {']
    for name in names:
        if name not in table:
            sys.exit(f'{name} is not an interface of {header_path}')
        chain = []
        current = name
        while current in table:
            chain.append(current)
            current = table[current][0]
        out.append(f'class Stub{name} : public {name} {{\n public:')
        for interface in reversed(chain):
            for method, params in table[interface][1]:
                out.append(f'  HRESULT STDMETHODCALLTYPE {method}({params}) override {{ return E_NOTIMPL; }}')
        out.append('};')
    out += ['}  // namespace stand_in', '#pragma GCC diagnostic pop', '']
    with open(output_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
