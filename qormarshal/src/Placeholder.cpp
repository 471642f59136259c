namespace qormarshal { void MarshalPlaceholder() {} }
