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
    <message>
        <source>Restore path {path} restored.</source>
        <translation>{path}: restored {path}</translation>
    </message>
    <message>
        <source>Unsupported file type: {path}</source>
        <translation>{path} is not supported {</translation>
    </message>
</context>
</TS>
