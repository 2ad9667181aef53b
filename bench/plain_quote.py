"""The domestic quote records written in plain Python, for the benchmarks to
time the library's records against (bench_records.py, bench_lumaro.py).

    DTickDataTrade, DTickDataBidOffer = records(Common)

makes the two data classes, each with its own __init__ reading a wire list
as the library's records do (a list only; the further matches when the list
holds them), the numbers through `common.parse_float` / `common.parse_number`
looked up at each call, as the library's records read their module's
`Common`.  `common` is korvane's `Common` (the library's readers), or
`PlainCommon` (the readers in plain Python).
"""

import dataclasses
from typing import List

__all__ = ["PlainCommon", "records"]


class PlainCommon:
    """The two number readers in plain Python."""

    @staticmethod
    def parse_float(v):
        return float(v) if v.strip() else 0.0

    @staticmethod
    def parse_number(v):
        v = v.strip()
        return int(float(v)) if "." in v else int(v) if v else 0


def _refuse(data):
    raise TypeError(f"Argument 'data' has incorrect type (expected list, got {type(data).__name__})")


def records(common):
    """(DTickDataTrade, DTickDataBidOffer) reading their numbers through `common`."""

    @dataclasses.dataclass
    class DTickDataTrade:
        commodityid: str
        infotime: str
        matchprice: float
        matchquantity: int
        matchtotalqty: int
        matchbuycnt: int
        matchsellcnt: int
        matchtime: str
        matchpricedata: List[float]
        matchqtydata: List[int]

        def __init__(self, data: list):
            if type(data) is not list:
                _refuse(data)
            self.commodityid = data[0]
            self.infotime = data[1]
            self.matchprice = common.parse_float(data[2])
            self.matchquantity = common.parse_number(data[3])
            self.matchtotalqty = common.parse_number(data[4])
            self.matchbuycnt = common.parse_number(data[5])
            self.matchsellcnt = common.parse_number(data[6])
            self.matchtime = data[7]
            self.matchpricedata = []
            self.matchqtydata = []
            if len(data) <= 11:
                return
            match_data_length = common.parse_number(data[9])
            if match_data_length > 0:
                for i in range(match_data_length):
                    p = 10 + 2 * i
                    self.matchpricedata.append(common.parse_float(data[p]))
                    if p + 1 < len(data):
                        self.matchqtydata.append(common.parse_number(data[p + 1]))

    @dataclasses.dataclass
    class DTickDataBidOffer:
        commodityid: str
        bp1: float
        bp2: float
        bp3: float
        bp4: float
        bp5: float
        bq1: int
        bq2: int
        bq3: int
        bq4: int
        bq5: int
        sp1: float
        sp2: float
        sp3: float
        sp4: float
        sp5: float
        sq1: int
        sq2: int
        sq3: int
        sq4: int
        sq5: int

        def __init__(self, data: list):
            if type(data) is not list:
                _refuse(data)
            self.commodityid = data[0]
            self.bp1 = common.parse_float(data[1])
            self.bp2 = common.parse_float(data[3])
            self.bp3 = common.parse_float(data[5])
            self.bp4 = common.parse_float(data[7])
            self.bp5 = common.parse_float(data[9])
            self.bq1 = common.parse_number(data[2])
            self.bq2 = common.parse_number(data[4])
            self.bq3 = common.parse_number(data[6])
            self.bq4 = common.parse_number(data[8])
            self.bq5 = common.parse_number(data[10])
            self.sp1 = common.parse_float(data[11])
            self.sp2 = common.parse_float(data[13])
            self.sp3 = common.parse_float(data[15])
            self.sp4 = common.parse_float(data[17])
            self.sp5 = common.parse_float(data[19])
            self.sq1 = common.parse_number(data[12])
            self.sq2 = common.parse_number(data[14])
            self.sq3 = common.parse_number(data[16])
            self.sq4 = common.parse_number(data[18])
            self.sq5 = common.parse_number(data[20])

    # Named as the library's records are, so that the two print alike.
    for cls in (DTickDataTrade, DTickDataBidOffer):
        cls.__qualname__ = cls.__name__
    return DTickDataTrade, DTickDataBidOffer
