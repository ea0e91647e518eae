"""Paths that are not regular files, made privately inside a test's temporary folder."""

import os
import stat

import pytest


def special_node(folder, kind):
    """A character device with the null device's numbers, a FIFO that nobody opens, or a symlink to such a
    device: ``(path, test of what it is)``. The test, applied to ``os.stat``, tells whether it is still there."""
    if kind == "link to device":
        device, is_kind = special_node(folder, "device")
        link = folder / "link"
        os.symlink(device, link)
        return link, is_kind
    node = folder / kind
    if kind == "device":
        try:
            os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("creating a device node needs root")
        return node, stat.S_ISCHR
    os.mkfifo(node)
    return node, stat.S_ISFIFO


def link_loop(folder, kind):
    """A symlink that leads back to itself: one pointing at itself, or the first of two pointing at each other.
    Returns ``(path, links)``, ``links`` mapping each link made to its target, to check that none was replaced."""
    first, second = folder / "loop", folder / "loop-back"
    links = {first: first} if kind == "self link" else {first: second, second: first}
    for link, target in links.items():
        os.symlink(target, link)
    return first, links


def links_kept(links):
    """Whether every link of ``links`` is still a link to its target."""
    return all(os.path.islink(link) and os.readlink(link) == str(target) for link, target in links.items())
