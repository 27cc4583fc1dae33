<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB">
<context>
    <name>global</name>
    <message>
        <source>OK</source>
        <translation>first line\nsecond line</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>left\tright</translation>
    </message>
</context>
</TS>
