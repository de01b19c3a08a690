"""What a window manager and a user do to the client's windows, done through Xlib on the test's
own display: press the close button (WM_DELETE_WINDOW), tell whether a window is shown, find the
dialogs a window owns and press a key in one (through XTEST)."""

import ctypes
import struct
import zlib

_xlib = ctypes.CDLL("libX11.so.6")

_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong
_CLIENT_MESSAGE = 33
_NO_EVENT_MASK = 0
_IS_VIEWABLE = 2


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _Window), ("message_type", _Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", _Window), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xlib.XDefaultRootWindow.restype = _Window
_xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_xlib.XQueryTree.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window),
                             ctypes.POINTER(_Window), ctypes.POINTER(ctypes.POINTER(_Window)),
                             ctypes.POINTER(ctypes.c_uint)]
_xlib.XFetchName.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(ctypes.c_char_p)]
_xlib.XFree.argtypes = [ctypes.c_void_p]
_xlib.XInternAtom.restype = _Atom
_xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_xlib.XGetWMProtocols.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(ctypes.POINTER(_Atom)),
                                  ctypes.POINTER(ctypes.c_int)]
_xlib.XSendEvent.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_Event)]
_xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, _Window,
                                       ctypes.POINTER(_WindowAttributes)]
_xlib.XFlush.argtypes = [ctypes.c_void_p]
_xlib.XGetTransientForHint.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window)]
_xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_ulong]
_xlib.XRaiseWindow.argtypes = [ctypes.c_void_p, _Window]
_xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
_xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xlib.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, _Window, _Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, _Atom,
    ctypes.POINTER(_Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]


class _Image(ctypes.Structure):
    """The leading fields of XImage, up to the pixel layout."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


_xlib.XGetImage.restype = ctypes.POINTER(_Image)
_xlib.XGetImage.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_xlib.XFree.argtypes = [ctypes.c_void_p]
_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2

_xtst = ctypes.CDLL("libXtst.so.6")
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# Xlib's own handler of a request's error ends the program. A dialog may go between the listing
# of the windows and a question about one of them (BadWindow): such a question answers nothing.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_xlib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_xlib.XSetErrorHandler.restype = ctypes.c_void_p
_xlib.XSetErrorHandler(_ignore_errors)

_REVERT_TO_PARENT = 2
_KEYSYMS = {"Return": 0xFF0D, "Escape": 0xFF1B}


class Display:
    def __init__(self, name):
        self._display = _xlib.XOpenDisplay(name.encode())
        if not self._display:
            raise RuntimeError(f"cannot open display {name}")
        self._protocols = _xlib.XInternAtom(self._display, b"WM_PROTOCOLS", 0)
        self._delete = _xlib.XInternAtom(self._display, b"WM_DELETE_WINDOW", 0)
        self._net_wm_name = _xlib.XInternAtom(self._display, b"_NET_WM_NAME", 0)
        self._utf8 = _xlib.XInternAtom(self._display, b"UTF8_STRING", 0)

    def close(self):
        if self._display:
            _xlib.XCloseDisplay(self._display)
            self._display = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _top_windows(self):
        root, parent = _Window(), _Window()
        children = ctypes.POINTER(_Window)()
        count = ctypes.c_uint()
        root_window = _xlib.XDefaultRootWindow(self._display)
        if not _xlib.XQueryTree(self._display, root_window, ctypes.byref(root),
                                ctypes.byref(parent), ctypes.byref(children),
                                ctypes.byref(count)):
            return []
        windows = [children[i] for i in range(count.value)]
        if children:
            _xlib.XFree(children)
        return windows

    def _name(self, window):
        """The window's title: _NET_WM_NAME (UTF-8, any script), else WM_NAME."""
        kind, size, count, after = _Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        value = ctypes.POINTER(ctypes.c_ubyte)()
        if (_xlib.XGetWindowProperty(self._display, window, self._net_wm_name, 0, 4096, 0,
                                     self._utf8, ctypes.byref(kind), ctypes.byref(size),
                                     ctypes.byref(count), ctypes.byref(after),
                                     ctypes.byref(value)) == 0 and value):
            text = ctypes.string_at(value, count.value).decode("utf-8", errors="replace")
            _xlib.XFree(value)
            if text:
                return text
        name = ctypes.c_char_p()
        if not _xlib.XFetchName(self._display, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode("utf-8", errors="replace")
        _xlib.XFree(name)
        return text

    def _takes_delete(self, window):
        atoms = ctypes.POINTER(_Atom)()
        count = ctypes.c_int()
        if not _xlib.XGetWMProtocols(self._display, window, ctypes.byref(atoms),
                                     ctypes.byref(count)):
            return False
        found = any(atoms[i] == self._delete for i in range(count.value))
        _xlib.XFree(atoms)
        return found

    def find(self, title):
        """The top-level window of that title with a close button; None when there is none."""
        for window in self._top_windows():
            if self._name(window) == title and self._takes_delete(window):
                return window
        return None

    def press_close(self, window):
        """What the close button of the title bar does: WM_DELETE_WINDOW to the window."""
        event = _Event()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self._protocols
        event.client.format = 32
        event.client.data[0] = self._delete
        event.client.data[1] = 0  # CurrentTime
        _xlib.XSendEvent(self._display, window, 0, _NO_EVENT_MASK, ctypes.byref(event))
        _xlib.XFlush(self._display)

    def is_shown(self, window):
        attributes = _WindowAttributes()
        if not _xlib.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == _IS_VIEWABLE

    def dialogs_of(self, window):
        """The shown top-level windows that are transient for window: its dialogs."""
        found = []
        for candidate in self._top_windows():
            owner = _Window()
            if (candidate != window and self.is_shown(candidate)
                    and _xlib.XGetTransientForHint(self._display, candidate, ctypes.byref(owner))
                    and owner.value == window):
                found.append(candidate)
        return found

    def screenshot_png(self):
        """A PNG picture of the whole screen (a 24-bit display, as the test's Xvfb is)."""
        attributes = _WindowAttributes()
        root = _xlib.XDefaultRootWindow(self._display)
        _xlib.XGetWindowAttributes(self._display, root, ctypes.byref(attributes))
        width, height = attributes.width, attributes.height
        image = _xlib.XGetImage(self._display, root, 0, 0, width, height, _ALL_PLANES, _Z_PIXMAP)
        if not image:
            raise RuntimeError("the screen could not be read")
        stride = image.contents.bytes_per_line
        raw = ctypes.string_at(image.contents.data, stride * height)
        _xlib.XFree(image.contents.data)
        _xlib.XFree(image)
        rows = bytearray()
        for y in range(height):
            pixels = raw[y * stride:y * stride + width * 4]  # blue, green, red, unused
            row = bytearray(width * 3)
            row[0::3], row[1::3], row[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
            rows += b"\x00" + row
        return _png(width, height, bytes(rows))

    def press_key(self, window, key):
        """Gives window the keyboard focus and presses and releases key ("Return", "Escape")."""
        _xlib.XRaiseWindow(self._display, window)
        _xlib.XSetInputFocus(self._display, window, _REVERT_TO_PARENT, 0)
        _xlib.XSync(self._display, 0)
        code = _xlib.XKeysymToKeycode(self._display, _KEYSYMS[key])
        _xtst.XTestFakeKeyEvent(self._display, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self._display, code, 0, 0)
        _xlib.XSync(self._display, 0)


def _png(width, height, rows):
    """A PNG of 8-bit RGB rows, each led by its filter byte."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))
