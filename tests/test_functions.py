"""Functions declared once in C++: their argument errors read exactly as
those of the same function written in Python, and they bind (or not) like
one when read through a class or an instance."""

import pytest

from korvane.core import limiter, zoltem


# The same signatures written in Python: the interpreter's own wording is
# the reference.
class Limiter:
    def __init__(self, countm_max, minute_MAX):
        pass

    def onTracem(self, message):
        pass


class QuoteSpec:
    @staticmethod
    def data(userid, format, type, productkind, productid):
        pass

    @staticmethod
    def alive(userid):
        pass


def message(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((), {"nope": 1}),
    ((1,), {"\udc80": 1}),
    ((1, 2), {"countm_max": 3, "message": 1, "userid": 1}),
    ((), {"minute_MAX": 1, "productid": 1}),
]


@pytest.mark.parametrize("args,kwargs", CALLS)
@pytest.mark.parametrize("ours,python", [
    (lambda *a, **k: limiter.Limiter(*a, **k), lambda *a, **k: Limiter(*a, **k)),
    (lambda *a, **k: limiter.Limiter(0, 1).onTracem(*a, **k), lambda *a, **k: Limiter(0, 1).onTracem(*a, **k)),
    (lambda *a, **k: zoltem.QuoteSpec.data(*a, **k), lambda *a, **k: QuoteSpec.data(*a, **k)),
    (lambda *a, **k: zoltem.QuoteSpec().alive(*a, **k), lambda *a, **k: QuoteSpec().alive(*a, **k)),
], ids=["constructor", "bound method", "static via class", "static via instance"])
def test_argument_errors_read_as_the_interpreters(ours, python, args, kwargs):
    try:
        python(*args, **kwargs)
    except TypeError as exc:
        expected = str(exc)
    else:
        return  # a valid call for this signature
    assert message(lambda: ours(*args, **kwargs)) == expected


def test_binding_through_class_and_instance():
    lim = limiter.Limiter(0, 1)
    # A method: bound through the instance, itself through the class.
    assert limiter.Limiter.check_count_by_minute(lim) is True
    assert lim.check_count_by_minute() is True
    assert limiter.Limiter.__dict__["onTracem"] is limiter.Limiter.onTracem
    # A static function: never bound, however it is read.
    assert zoltem.QuoteSpec().alive("u")[:1] == zoltem.QuoteSpec.alive("u")[:1] == b"\x13"
    assert zoltem.Raw().get_body_len(bytes(48) + b"\x00\x07") == 7
    assert (limiter.Limiter.onTracem.__name__, limiter.Limiter.onTracem.__qualname__,
            limiter.Limiter.onTracem.__module__) == ("onTracem", "Limiter.onTracem", "korvane.core.limiter")
