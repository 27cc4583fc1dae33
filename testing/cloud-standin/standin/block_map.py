"""A file's block map (block number -> entry) whose copies share what they did not change.

Every version of a disk image starts as a copy of the version before it and changes a few hundred of its
thousands of blocks, and every version stays readable: copying the whole map each time made the stand-in grow
by the whole map per backup. The map is kept in pages of PAGE block numbers; a copy shares all pages, and a map
copies a page the first time it changes it.

Frozen objects (a page no map may change in place any more, a map that was copied or whose file was closed, a
closed version's set of written blocks) stay as they are until a change thaws the map: the kept state writes
each once to its page file and every later picture only names it (kept.py, through `saving` and `loading`)."""

import contextlib
import threading

PAGE = 64

_store = threading.local()  # .saver while a picture is written, .loaded while one is read


@contextlib.contextmanager
def saving(saver):
    """While inside, a frozen object pickles as `saver.ref(obj)`: a reference its loader resolves."""
    _store.saver = saver
    try:
        yield
    finally:
        _store.saver = None


@contextlib.contextmanager
def loading(objects):
    """While inside, references unpickle to `objects[id]`."""
    _store.loaded = objects
    try:
        yield
    finally:
        _store.loaded = None


def stored(pid):
    """A reference in a picture, resolved."""
    objects = getattr(_store, "loaded", None)
    if objects is None or pid not in objects:
        raise ValueError("no stored object %r" % (pid,))
    return objects[pid]


def _reference(obj):
    saver = getattr(_store, "saver", None)
    return None if saver is None or not obj.frozen else (stored, (saver.ref(obj),))


class Page(dict):
    """Block number -> entry for the numbers of one page. `frozen` pages are never changed in place; `pid` is
    the id under which the kept state's page file holds it, once it does."""

    __slots__ = ("frozen", "pid")

    def __init__(self, *args, frozen=False, pid=None):
        super().__init__(*args)
        self.frozen = frozen
        self.pid = pid

    def __reduce__(self):
        return _reference(self) or (Page, (dict(self),))


class WrittenSet(frozenset):
    """The blocks a closed version's updates gave data or zeros: frozen for good."""

    __slots__ = ("pid",)
    frozen = True

    def __new__(cls, numbers=(), pid=None):
        result = super().__new__(cls, numbers)
        result.pid = pid
        return result

    def __reduce__(self):
        return _reference(self) or (WrittenSet, (frozenset(self),))


class BlockMap:
    """Not thread-safe: callers hold the stand-in's state lock, as for every memory of the services. `frozen`
    and `pid` as for a Page: a frozen map holds only frozen pages, and a change thaws it."""

    __slots__ = ("_pages", "_own", "_len", "frozen", "pid")

    def __init__(self, entries=None):
        self._pages = {}    # page number -> Page
        self._own = set()   # page numbers this map may change in place (not frozen, no other map holds them)
        self._len = 0
        self.frozen = False
        self.pid = None
        for number, entry in (entries or {}).items():
            self[number] = entry

    @classmethod
    def _restore(cls, pages, own, length, frozen=False, pid=None):
        result = cls()
        result._pages, result._own, result._len, result.frozen, result.pid = pages, own, length, frozen, pid
        for number, page in pages.items():
            page.frozen = number not in own
        return result

    @classmethod
    def of_pages(cls, pages, length, pid):
        """A frozen map of frozen pages, as the kept state's page file holds it."""
        return cls._restore(pages, set(), length, True, pid)

    def freeze(self):
        """No page is changed in place from now on; the map itself until a change thaws it."""
        for number in self._own:
            self._pages[number].frozen = True
        self._own = set()
        self.frozen = True

    def copy(self):
        """A map equal to this one. From now on both share every page; each copies a page before changing it."""
        other = BlockMap()
        other._pages = dict(self._pages)
        other._len = self._len
        self.freeze()
        return other

    def pages(self):
        """Page number -> Page, for the kept state; not to be changed."""
        return self._pages

    def __reduce__(self):
        return _reference(self) or (BlockMap._restore, (self._pages, self._own, self._len))

    def __len__(self):
        return self._len

    def __contains__(self, number):
        page = self._pages.get(number // PAGE)
        return page is not None and number in page

    def __getitem__(self, number):
        page = self._pages.get(number // PAGE)
        if page is None:
            raise KeyError(number)
        return page[number]

    def __iter__(self):
        for page in self._pages.values():
            yield from page

    def items(self):
        for page in self._pages.values():
            yield from page.items()

    def _writable(self, number):
        self.frozen, self.pid = False, None
        page = self._pages.get(number)
        if number not in self._own:
            page = Page(page or {})
            self._pages[number] = page
            self._own.add(number)
        return page

    def __setitem__(self, number, entry):
        page = self._writable(number // PAGE)
        if number not in page:
            self._len += 1
        page[number] = entry

    def pop(self, number, default=None):
        key = number // PAGE
        if number not in self:
            return default
        page = self._writable(key)
        self._len -= 1
        entry = page.pop(number)
        if not page:
            del self._pages[key]
            self._own.discard(key)
        return entry


def of(entries):
    """`entries` as a BlockMap: the plain dict an earlier stand-in kept, or a map already."""
    return entries if isinstance(entries, BlockMap) else BlockMap(entries)
